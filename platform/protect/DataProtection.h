#pragma once
// Data protection (CryptProtectData / CryptUnprotectData): seals bytes so that only this
// user on this machine can open them again. The key is derived from a per-user 32-byte
// master key, the machine's id and the caller's entropy. The master key lives in the
// desktop's Secret Service keyring when one runs, else in $XDG_CONFIG_HOME/kelo/masterkey
// (mode 0600); each blob records which store holds its key.
//
// A blob whose key store is not available right now (a keyring not yet unlocked at log-in)
// fails as KeyUnavailable and no new key is made, so a saved secret is never lost to a
// timing accident. Every keyring call is bounded in time and never waits for a prompt.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class DataProtection {
 public:
  enum class Failure {
    None,
    KeyUnavailable,  // the store that holds the key cannot be reached now; try again later
    WrongKey,        // another account's or machine's blob, or the key is gone
    Damaged,         // not a blob of ours, or altered
  };

  // False with the last error set when no key store could be used.
  static bool Protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy,
                      std::vector<uint8_t>* blob);
  static bool Unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy,
                        std::vector<uint8_t>* data, Failure* failure = nullptr);

  // Plays another machine (an empty id restores the real one).
  static void SetMachineIdForTesting(const std::string& id);
};

}  // namespace platform
