#pragma once
// Where the per-user master key of data protection lives. Internal to the platform.
#include <array>
#include <cstdint>

namespace platform {

using MasterKey = std::array<uint8_t, 32>;

class MasterKeyStore {
 public:
  enum class Kind : uint8_t { KeyFile = 1, Keyring = 2 };
  enum class Lookup { Found, Missing, Unavailable };

  // Reads the key of a store; never creates one.
  static Lookup Read(Kind kind, MasterKey* key);
  // The store new blobs use: the keyring when it answers, else the key file. Reads the
  // store's key or, when it has none yet, makes and stores one.
  static bool ReadOrCreate(Kind* kind, MasterKey* key);
};

}  // namespace platform
