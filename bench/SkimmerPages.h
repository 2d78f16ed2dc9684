#pragma once
// The generated 200 KB pages the page-analysis benchmarks share, so that the processor and
// the third-party anchors are measured on the same bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "analysis/KeloBrain.h"
#include "core/Strings.h"

namespace skimmer_bench {

// Pieces the size a browser hands the filter.
constexpr size_t kPieceSize = 8192;

// Streams the page through an initialised processor piece by piece, draining what it has
// ready after each piece and at the end, as the browser filter does; returns the bytes out.
inline size_t StreamPage(CKeloBrain& brain, const std::string& page, std::vector<char>& out,
                         size_t pieceSize = kPieceSize) {
  brain.SendStartOfStream();
  size_t total = 0;
  auto drain = [&] {
    while (brain.GetAvailableCount(0) > 0) {
      size_t written = 0;
      brain.Output(out.data(), out.size(), &written);
      if (written == 0) break;
      total += written;
    }
  };
  for (size_t at = 0; at < page.size(); at += pieceSize) {
    brain.Input(page.data() + at, std::min(pieceSize, page.size() - at));
    drain();
  }
  brain.SendEndOfStream();
  drain();
  return total;
}

// From the build's definition rather than __FILE__, which a compiler cache may make relative.
inline std::string ConfigPath() { return KELO_SOURCE_DIR "/data/skimmerconfig.xml"; }

// Listings with a name, a phone number, an address, prices and dates: about 2% of the
// text is phone numbers.
inline std::string MakeDensePage() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Plumbers &amp; Electricians - "
      "Directory</title><style>td.tel { width: 120px }</style><script>var t = { id: 5551234 };</script>"
      "</head><body><div id=\"top\"><a href=\"/\">Home</a></div><table class=\"results\">\n";
  int n = 0;
  while (page.size() < 200 * 1024) {
    ++n;
    const std::string a = std::to_string(200 + n % 700);
    const std::string b = std::to_string(100 + (n * 7) % 900);
    const std::string c = std::to_string(1000 + (n * 13) % 9000);
    page += "<tr><td class=\"name\"><b>Smith &amp; Sons Plumbing #" + std::to_string(n) +
            "</b><br>Licensed&nbsp;&amp;&nbsp;insured since 19" + std::to_string(50 + n % 50) +
            ". Friendly service for homes and businesses, free estimates on all jobs, "
            "senior discounts available, serving the whole county.</td><td class=\"tel\">(" +
            a + ") " + b + "-" + c + "</td><td>" + std::to_string(n) + " Main Street, Suite " +
            std::to_string(n % 300) + "<br>Springfield &middot; Open 8:00 - 17:30 &middot; from $" +
            std::to_string(40 + n % 60) +
            "</td><td><a href=\"http://example.com/biz?id=" + std::to_string(n) +
            "&amp;ref=list\">Details</a></td></tr>\n";
  }
  page += "</table><p>Call us toll free: 1-800-555-0199</p></body></html>";
  return page;
}

// Running text in paragraphs with the odd year, count and price, and a phone number
// about every 6 KB.
inline std::string MakeSparsePage() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Looking after an old house</title>"
      "<style>p { margin: 0 0 1em }</style></head><body><div class=\"article\"><h1>Looking after an "
      "old house</h1>\n";
  int n = 0;
  while (page.size() < 200 * 1024) {
    ++n;
    page += "<p>The house was built in 19" + std::to_string(10 + n % 80) +
            " and has kept most of its original windows, which is both its charm and the reason "
            "the heating bill runs high every winter. Before you replace anything, look at what can "
            "be repaired: a sash that sticks usually needs new cords and a little wax, not a new "
            "frame, and a cracked pane can be <em>reglazed</em> in an afternoon.</p>\n"
            "<p>Section " +
            std::to_string(n) +
            " of our guide covers the roof, the gutters and the "
            "chimney; most owners can check them twice a year from the ground with a pair of "
            "binoculars, and call a roofer only when slates have slipped &mdash; a visit costs "
            "about $" +
            std::to_string(80 + n % 50) + ".</p>\n";
    if (n % 8 == 0) {
      page += "<p>Questions? Our helpline at (555) " + std::to_string(200 + n % 700) + "-" +
              std::to_string(1000 + (n * 13) % 9000) + " is open on weekdays.</p>\n";
    }
  }
  page += "</div></body></html>";
  return page;
}

// The page as UTF-16LE bytes.
inline std::string Widen(const std::string& page) {
  const std::u16string wide = Strings::FromUtf8(page);
  std::string bytes(wide.size() * 2, '\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    bytes[2 * i] = static_cast<char>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(wide[i] >> 8);
  }
  return bytes;
}

}  // namespace skimmer_bench
