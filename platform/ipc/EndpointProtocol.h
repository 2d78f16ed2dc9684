#pragma once
// The wire form of a message sent to another process's window: a fixed little-endian
// header, the copy-data bytes, and an 8-byte result in reply. Internal to the platform.
#include "platform/WinTypes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace platform::endpoint {

constexpr uint32_t kMagic = 0x314D574B;  // "KWM1"
constexpr uint32_t kKindMessage = 1;
constexpr uint32_t kKindCopyData = 2;
// A command line is small; anything far beyond it is not ours.
constexpr uint32_t kMaxCopyData = 16u << 20;

struct Header {
  uint32_t magic = kMagic;
  uint32_t kind = kKindMessage;
  uint32_t message = 0;
  uint32_t cbData = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint64_t dwData = 0;
};
static_assert(sizeof(Header) == 40, "the header is sent as it lies in memory");

inline std::string Encode(const Header& h, const void* data) {
  std::string out(sizeof(Header) + h.cbData, '\0');
  std::memcpy(out.data(), &h, sizeof(Header));
  if (h.cbData && data) std::memcpy(out.data() + sizeof(Header), data, h.cbData);
  return out;
}

}  // namespace platform::endpoint
