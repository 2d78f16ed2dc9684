/*
 * Seals data with libsodium's secretbox under a key derived from a stored master key, the machine
 * id, the effective user id and caller entropy. Protect reads or creates the master key and writes
 * a header plus the sealed data. Unprotect reads the master key of the kind recorded in the header
 * and compares the key check before opening, so a wrong key is told apart from damaged data.
 * Master and derived keys are wiped once used.
 */
#include "platform/protect/DataProtection.h"

#include "platform/kernel/LastError.h"
#include "platform/protect/MasterKeyStore.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

namespace platform {
namespace {

// Blob: "KDP1", the store kind, a key check, a nonce, then the sealed data with its MAC.
constexpr char kMagic[4] = {'K', 'D', 'P', '1'};
constexpr size_t kCheckSize = 8;
// With secretbox's 24-byte nonce this is 4 + 1 + 8 + 24 = 37 bytes; adding the 16-byte MAC, 10
// bytes of data seal into a 63-byte blob.
constexpr size_t kHeaderSize = sizeof kMagic + 1 + kCheckSize + crypto_secretbox_NONCEBYTES;

std::mutex g_machineLock;
std::string g_machineIdOverride;

// The test override wins when non-empty; otherwise the first token of the first readable file, or
// empty when neither reads.
std::string MachineId() {
  {
    std::lock_guard<std::mutex> guard(g_machineLock);
    if (!g_machineIdOverride.empty()) return g_machineIdOverride;
  }
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id) return id;
  }
  return {};
}

bool SodiumReady() {
  // sodium_init returns 1 when already initialised and -1 on failure, so both nonnegative results
  // mean ready; it runs once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The blob's key: bound to the master key, this machine, this account and the entropy.
void DeriveKey(const MasterKey& master, const std::vector<uint8_t>& entropy, uint8_t* key, uint8_t* check) {
  // A different machine id or account yields a different key and check, so such a blob fails as
  // WrongKey.
  const std::string context = "kelo-data-protection\n" + MachineId() + "\n" + std::to_string(geteuid()) + "\n";
  crypto_generichash_state state;
  crypto_generichash_init(&state, master.data(), master.size(), crypto_secretbox_KEYBYTES);
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(context.data()), context.size());
  crypto_generichash_update(&state, entropy.data(), entropy.size());
  crypto_generichash_final(&state, key, crypto_secretbox_KEYBYTES);
  // The check tells "another key" from "altered data"; it does not depend on the entropy.
  crypto_generichash(check, kCheckSize, reinterpret_cast<const uint8_t*>(context.data()), context.size(),
                     master.data(), master.size());
}

}  // namespace

bool DataProtection::Protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy,
                             std::vector<uint8_t>* blob) {
  if (!blob || !SodiumReady()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MasterKey master;
  MasterKeyStore::Kind kind;
  if (!MasterKeyStore::ReadOrCreate(&kind, &master)) {
    // ReadOrCreate can fail with no error set, so a failure always leaves a nonzero last error.
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  uint8_t key[crypto_secretbox_KEYBYTES];
  uint8_t check[kCheckSize];
  DeriveKey(master, entropy, key, check);
  sodium_memzero(master.data(), master.size());

  blob->assign(kHeaderSize + crypto_secretbox_MACBYTES + data.size(), 0);
  uint8_t* p = blob->data();
  std::memcpy(p, kMagic, sizeof kMagic);
  p[sizeof kMagic] = static_cast<uint8_t>(kind);
  std::memcpy(p + sizeof kMagic + 1, check, kCheckSize);
  uint8_t* nonce = p + sizeof kMagic + 1 + kCheckSize;
  // A fresh random nonce per call makes two blobs of the same data differ.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(p + kHeaderSize, data.data(), data.size(), nonce, key);
  sodium_memzero(key, sizeof key);
  return true;
}

bool DataProtection::Unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy,
                               std::vector<uint8_t>* data, Failure* failure) {
  Failure why = Failure::None;
  auto fail = [&](Failure f) {
    if (failure) *failure = f;
    SetLastError(ERROR_INVALID_DATA);
    return false;
  };
  if (!data || !SodiumReady()) return fail(Failure::Damaged);
  // The minimum is 37 + 16 = 53 bytes, a blob sealing nothing.
  if (blob.size() < kHeaderSize + crypto_secretbox_MACBYTES || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return fail(Failure::Damaged);
  }
  const auto kind = static_cast<MasterKeyStore::Kind>(blob[sizeof kMagic]);
  if (kind != MasterKeyStore::Kind::KeyFile && kind != MasterKeyStore::Kind::Keyring) return fail(Failure::Damaged);
  MasterKey master;
  switch (MasterKeyStore::Read(kind, &master)) {
    case MasterKeyStore::Lookup::Found: break;
    // A master key missing from its store reports WrongKey, and an unreachable store reports
    // KeyUnavailable.
    case MasterKeyStore::Lookup::Missing: return fail(Failure::WrongKey);
    case MasterKeyStore::Lookup::Unavailable: return fail(Failure::KeyUnavailable);
  }
  uint8_t key[crypto_secretbox_KEYBYTES];
  uint8_t check[kCheckSize];
  DeriveKey(master, entropy, key, check);
  sodium_memzero(master.data(), master.size());
  // Entropy does not enter the check, so wrong entropy passes here and fails at the MAC as
  // Damaged.
  if (sodium_memcmp(check, blob.data() + sizeof kMagic + 1, kCheckSize) != 0) {
    sodium_memzero(key, sizeof key);
    return fail(Failure::WrongKey);
  }
  const uint8_t* nonce = blob.data() + sizeof kMagic + 1 + kCheckSize;
  std::vector<uint8_t> plain(blob.size() - kHeaderSize - crypto_secretbox_MACBYTES);
  const bool opened = crypto_secretbox_open_easy(plain.data(), blob.data() + kHeaderSize, blob.size() - kHeaderSize,
                                                 nonce, key) == 0;
  sodium_memzero(key, sizeof key);
  if (!opened) return fail(Failure::Damaged);
  *data = std::move(plain);
  if (failure) *failure = why;
  return true;
}

void DataProtection::SetMachineIdForTesting(const std::string& id) {
  std::lock_guard<std::mutex> guard(g_machineLock);
  g_machineIdOverride = id;
}

}  // namespace platform
