/*
 * Finds or makes the 32-byte master key. It keeps the key either as a hex secret in the Secret
 * Service keyring under the attribute purpose=master-key, or as raw bytes in a key file under the
 * config folder. Every keyring call goes through BoundedKeyringCall, which runs the call on a
 * detached thread and gives up after three seconds, so a silent keyring reads as Unavailable
 * instead of blocking the caller. ReadOrCreate tries the keyring first and writes a fresh key
 * there only when the keyring answers that none exists; otherwise it falls back to the key file.
 * Read consults only the store the caller names and never creates a key.
 */
#include "platform/protect/MasterKeyStore.h"

#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// A keyring that has not answered by then counts as unavailable: it may be waiting for a
// password prompt that nobody will answer.
constexpr auto kKeyringLimit = std::chrono::seconds(3);

// One static schema is shared by every lookup and store, so a key that KeyringWrite stores is
// found by KeyringRead under the same schema name and attribute.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.kelo.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"NULL", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The buffer has one extra byte for the NUL that sodium_bin2hex writes; pop_back drops it, so a
// 32-byte key yields exactly 64 hex characters.
std::string ToHex(const MasterKey& key) {
  std::string hex(key.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  return hex;
}

// Succeeds only when decoding reports success and fills all 32 bytes; anything else makes
// KeyringRead treat the stored entry as Missing.
bool FromHex(const std::string& hex, MasterKey* key) {
  size_t length = 0;
  return sodium_hex2bin(key->data(), key->size(), hex.c_str(), hex.size(), nullptr, &length, nullptr) == 0 &&
         length == key->size();
}

// Runs one keyring call on a thread of its own and waits at most kKeyringLimit; a call
// that does not come back in time is cancelled and left to finish on its own.
template <typename Call>
MasterKeyStore::Lookup BoundedKeyringCall(Call call, std::string* secret) {
  struct State {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    MasterKeyStore::Lookup result = MasterKeyStore::Lookup::Unavailable;
    std::string secret;
  };
  // The state is shared rather than kept on the stack: after a time-out this function returns
  // while the detached thread may still write into it, and the shared_ptr keeps it alive until
  // both sides are done.
  auto state = std::make_shared<State>();
  GCancellable* cancellable = g_cancellable_new();
  // The cancellable starts with one reference; the extra one lets the thread and this function
  // each drop their own, and whichever finishes last frees it.
  g_object_ref(cancellable);  // one reference for the thread, one for us
  std::thread([state, cancellable, call] {
    std::string value;
    const MasterKeyStore::Lookup result = call(cancellable, &value);
    g_object_unref(cancellable);
    std::lock_guard<std::mutex> guard(state->lock);
    state->finished = true;
    state->result = result;
    state->secret = std::move(value);
    state->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> wait(state->lock);
  // The predicate covers spurious wake-ups and a thread that finished before the wait began.
  const bool inTime = state->done.wait_for(wait, kKeyringLimit, [&] { return state->finished; });
  // Cancelling asks the pending libsecret call to stop; the thread still runs to its end and
  // records a result that nobody reads.
  if (!inTime) g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  if (!inTime) return MasterKeyStore::Lookup::Unavailable;
  *secret = state->secret;
  return state->result;
}

// With the session bus address set to "disabled:", no keyring is tried, so reads report
// Unavailable at once instead of waiting out the time limit.
bool KeyringDisabled() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && std::string(bus) == "disabled:";
}

MasterKeyStore::Lookup KeyringRead(MasterKey* key) {
  if (KeyringDisabled()) return MasterKeyStore::Lookup::Unavailable;
  std::string secret;
  const auto result = BoundedKeyringCall(
      [](GCancellable* cancellable, std::string* value) {
        GError* error = nullptr;
        // Any reported error, including cancellation after the time limit, counts as Unavailable.
        // A lookup that finds nothing is Missing, the only answer that lets ReadOrCreate put a new
        // key in the keyring.
        gchar* found = secret_password_lookup_sync(Schema(), cancellable, &error, "purpose", "master-key", nullptr);
        if (error) {
          g_error_free(error);
          return MasterKeyStore::Lookup::Unavailable;
        }
        if (!found) return MasterKeyStore::Lookup::Missing;
        *value = found;
        secret_password_free(found);
        return MasterKeyStore::Lookup::Found;
      },
      &secret);
  if (result != MasterKeyStore::Lookup::Found) return result;
  // A stored entry that does not decode to exactly 32 bytes reads as Missing, not Found.
  return FromHex(secret, key) ? MasterKeyStore::Lookup::Found : MasterKeyStore::Lookup::Missing;
}

// True only when the store call itself reports success within the time limit; the key goes into
// the default collection as hex.
bool KeyringWrite(const MasterKey& key) {
  std::string unused;
  const std::string hex = ToHex(key);
  return BoundedKeyringCall(
             [hex](GCancellable* cancellable, std::string*) {
               GError* error = nullptr;
               const gboolean ok =
                   secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Kelo Swoop data protection key",
                                              hex.c_str(), cancellable, &error, "purpose", "master-key", nullptr);
               if (error) g_error_free(error);
               return ok ? MasterKeyStore::Lookup::Found : MasterKeyStore::Lookup::Unavailable;
             },
             &unused) == MasterKeyStore::Lookup::Found;
}

std::string KeyFilePath() { return KnownFolders::ConfigHome() + "/kelo/masterkey"; }

MasterKeyStore::Lookup KeyFileRead(MasterKey* key) {
  const int fd = open(KeyFilePath().c_str(), O_RDONLY | O_CLOEXEC);
  // Only a file that does not exist is Missing; any other open failure, such as a permission
  // error, is Unavailable.
  if (fd < 0) return errno == ENOENT ? MasterKeyStore::Lookup::Missing : MasterKeyStore::Lookup::Unavailable;
  const ssize_t n = read(fd, key->data(), key->size());
  close(fd);
  // A file shorter than 32 bytes also reads as Missing; bytes past the first 32 are never read.
  return n == ssize_t(key->size()) ? MasterKeyStore::Lookup::Found : MasterKeyStore::Lookup::Missing;
}

// Written beside and linked into place, so two processes making a key at once agree on one.
bool KeyFileCreate(MasterKey* key) {
  const std::string path = KeyFilePath();
  if (!KnownFolders::CreateFolders(path.substr(0, path.find_last_of('/')), 0700)) return false;
  MasterKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  // The temporary name carries the process id, so concurrent creators never write the same
  // temporary file.
  const std::string temp = path + ".new." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  const bool written = write(fd, fresh.data(), fresh.size()) == ssize_t(fresh.size()) && fsync(fd) == 0;
  close(fd);
  // link fails when the final path already exists, which makes creation first-writer-wins: unlike
  // rename, it never replaces a key another process already uses. The temporary name is removed in
  // both cases.
  const bool linked = written && link(temp.c_str(), path.c_str()) == 0;
  unlink(temp.c_str());
  if (linked) {
    *key = fresh;
    return true;
  }
  // Someone else made it first: theirs is the key.
  return KeyFileRead(key) == MasterKeyStore::Lookup::Found;
}

}  // namespace

// Serves existing blobs, whose recorded kind picks the store; a missing key is reported and never
// replaced.
MasterKeyStore::Lookup MasterKeyStore::Read(Kind kind, MasterKey* key) {
  return kind == Kind::Keyring ? KeyringRead(key) : KeyFileRead(key);
}

bool MasterKeyStore::ReadOrCreate(Kind* kind, MasterKey* key) {
  const Lookup inKeyring = KeyringRead(key);
  if (inKeyring == Lookup::Found) {
    *kind = Kind::Keyring;
    return true;
  }
  // Only a definite Missing from the keyring leads to writing a new key there. Unavailable falls
  // through to the key file, so nothing is written to a keyring that could not be read.
  if (inKeyring == Lookup::Missing) {
    MasterKey fresh;
    randombytes_buf(fresh.data(), fresh.size());
    // Read back what the keyring holds: another process may have stored its key first.
    if (KeyringWrite(fresh) && KeyringRead(key) == Lookup::Found) {
      *kind = Kind::Keyring;
      return true;
    }
  }
  *kind = Kind::KeyFile;
  // An existing key file is reused; a new one is made only when the file is absent or short.
  if (KeyFileRead(key) == Lookup::Found) return true;
  return KeyFileCreate(key);
}

}  // namespace platform
