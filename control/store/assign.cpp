/*
 * Turns a node's requested name into a label and then into numbered candidates, and its address
 * index into IPv4 and IPv6 text. A name goes through hostLabel first; freeCandidate then picks a
 * number against the names in use, and nameCandidate spells it out. freeCandidate recognises
 * exactly the spellings nameCandidate produces, so the two must change together. Addresses follow
 * from the index alone, which nextAddressIndex advances.
 */
#include "control/store/assign.h"

#include <algorithm>

#include <arpa/inet.h>

#include <array>

namespace control {

std::string hostLabel(std::string_view requested) {
  std::string out;
  for (char c : requested) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');  // any other character (or a run of them) becomes one '-'
    }
    // The cut comes before the trim below, so a label cut right after a '-' still ends in a letter
    // or digit.
    if (out.size() >= 50) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "node";
  return out;
}

std::string nameCandidate(std::string_view label, int n) {
  if (n <= 1) return std::string(label);
  return std::string(label) + "-" + std::to_string(n);
}

// Collects the numbers in use, sorts them and walks up from `from` to the first gap. For "web"
// with "web", "web-2" and "web-4" taken, used is 1, 2, 4; n goes 1, 2, 3 and stops at 4, giving 3.
int freeCandidate(std::string_view label, const std::vector<std::string>& taken, int from) {
  std::vector<int> used;
  used.reserve(taken.size());
  for (std::string_view name : taken) {
    if (name == label) {
      used.push_back(1);
      continue;
    }
    // The length test leaves at least one character after the '-', which digits[0] below relies
    // on.
    if (name.size() <= label.size() + 1 || !name.starts_with(label) || name[label.size()] != '-') {
      continue;
    }
    std::string_view digits = name.substr(label.size() + 1);
    // Nine digits at most keep n within an int.
    if (digits.size() > 9 || digits[0] == '0') continue;  // not one of ours
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        n = -1;
        break;
      }
      n = n * 10 + (c - '0');
    }
    // "label-1" blocks nothing, since candidate 1 is the bare label.
    if (n >= 2) used.push_back(n);
  }
  std::sort(used.begin(), used.end());
  int n = std::max(from, 1);
  for (int u : used) {
    if (u == n) ++n;
    if (u > n) break;
  }
  return n;
}

std::string candidatesFrom(std::string_view label) {
  return std::string(label) + "-";
}

std::string candidatesBefore(std::string_view label) {
  return std::string(label) + ".";  // the byte after '-'
}

std::string dnsNameOf(std::string_view name, std::string_view domain) {
  return std::string(name) + "." + std::string(domain) + ".";
}

std::uint32_t nextAddressIndex(std::uint32_t index) {
  // After 254 both 255 and 256 are skipped, giving 257, which is 100.64.1.1.
  std::uint32_t next = index + 1;
  while ((next & 0xff) == 0 || (next & 0xff) == 0xff) ++next;
  return next;
}

std::string ipv4ForIndex(std::uint32_t index) {
  std::uint32_t addr = (100u << 24) | (64u << 16);
  addr += index;
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
         std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

std::string ipv6ForIndex(std::string_view prefix, std::uint32_t index) {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 6 && i < prefix.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(prefix[i]);
  }
  // Big-endian, so the index reads in order in the text; bytes 6 to 11 stay zero.
  bytes[12] = static_cast<unsigned char>(index >> 24);
  bytes[13] = static_cast<unsigned char>(index >> 16);
  bytes[14] = static_cast<unsigned char>(index >> 8);
  bytes[15] = static_cast<unsigned char>(index);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::string prefixText(std::string_view prefix) {
  return ipv6ForIndex(prefix, 0) + "/48";
}

Result<std::string> parsePrefix(std::string_view text) {
  // The length test comes first because size() - 3 would wrap around on a shorter text.
  if (text.size() < 4 || text.substr(text.size() - 3) != "/48") {
    return fail("not a /48 prefix: " + std::string(text));
  }
  std::string addr(text.substr(0, text.size() - 3));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, addr.c_str(), bytes.data()) != 1 || bytes[0] != 0xfd) {
    return fail("not a unique-local /48 prefix: " + std::string(text));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), 6);
}

}  // namespace control
