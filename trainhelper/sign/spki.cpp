/*
 * Turns key text into the parts of a public key in two independent steps. firstPEMBlock finds a
 * framed block and decodes its Base64 to bytes; readPublicKeyInfo walks such bytes as nested DER
 * elements. Each nesting level gets its own der reader over the content of the element around it,
 * so an inner length can't reach past its parent.
 */
#include "sign/spki.h"

#include <cstdint>

#include "sign/base64.h"

namespace trainhelper {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The PEM block whose BEGIN line starts at `at`, or nothing.
std::optional<std::string> blockAt(std::string_view text, std::size_t at) {
  std::size_t labelStart = at + kBegin.size();
  std::size_t labelEnd = text.find(kDashes, labelStart);
  if (labelEnd == std::string_view::npos) return std::nullopt;
  std::string_view label = text.substr(labelStart, labelEnd - labelStart);
  // The closing dashes must be on the BEGIN line itself; otherwise the search has run into a later
  // line.
  if (label.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t bodyStart = labelEnd + kDashes.size();
  // Only white space may follow the BEGIN line's dashes on its line.
  while (bodyStart < text.size() && text[bodyStart] != '\n') {
    if (!isSpace(text[bodyStart])) return std::nullopt;
    ++bodyStart;
  }
  // The END line must repeat the BEGIN label exactly, so a block opened with one label can't be
  // closed by another.
  std::string endLine = std::string(kEnd) + std::string(label) + std::string(kDashes);
  std::size_t end = text.find(endLine, bodyStart);
  if (end == std::string_view::npos) return std::nullopt;
  // Only the first match is tried: an END text in the middle of a line rejects the block.
  if (end > 0 && text[end - 1] != '\n') return std::nullopt;
  std::string digits;
  for (char c : text.substr(bodyStart, end - bodyStart)) {
    // Line breaks have to go, as decodeBase64 allows nothing but digits and padding.
    if (!isSpace(c)) digits += c;
  }
  return decodeBase64(digits);
}

// A DER reader over one buffer; every read checks the bounds.
class der {
 public:
  explicit der(std::string_view data) : data_(data) {}

  // Reads one element with the given tag; gives its content.
  Result<std::string_view> element(std::uint8_t tag, std::string_view what) {
    if (at_ >= data_.size()) return fail("asn1: missing " + std::string(what));
    if (static_cast<std::uint8_t>(data_[at_]) != tag)
      return fail("asn1: structure error: expected " + std::string(what));
    ++at_;
    if (at_ >= data_.size()) return fail("asn1: truncated " + std::string(what));
    std::size_t len = static_cast<std::uint8_t>(data_[at_++]);
    // With the high bit set, the low seven bits count the length bytes that follow: 82 01 0A means
    // two bytes, so len becomes 0x010A, or 266. A count of zero is the indefinite form, which DER
    // forbids.
    if (len & 0x80) {
      std::size_t bytes = len & 0x7f;
      if (bytes == 0 || bytes > 4) return fail("asn1: bad length of " + std::string(what));
      if (at_ + bytes > data_.size()) return fail("asn1: truncated " + std::string(what));
      if (data_[at_] == 0) return fail("asn1: non-minimal length of " + std::string(what));
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        len = (len << 8) | static_cast<std::uint8_t>(data_[at_++]);
      // Lengths below 128 must use the single-byte form, so 81 7F is refused while 81 80 passes.
      if (len < 0x80) return fail("asn1: non-minimal length of " + std::string(what));
    }
    // at_ never exceeds the size here, so the subtraction can't wrap, whereas adding len to at_
    // could on a 32-bit size_t.
    if (len > data_.size() - at_) return fail("asn1: truncated " + std::string(what));
    std::string_view content = data_.substr(at_, len);
    at_ += len;
    return content;
  }

  bool done() const { return at_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> firstPEMBlock(std::string_view text) {
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    // BEGIN counts only at the start of the text or right after a newline.
    if (at != 0 && text[at - 1] != '\n') continue;
    // A malformed block doesn't end the search; the loop goes on to the next BEGIN.
    if (auto body = blockAt(text, at)) return body;
  }
  return std::nullopt;
}

Result<publicKeyInfo> readPublicKeyInfo(std::string_view bytes) {
  der outer(bytes);
  auto spki = outer.element(0x30, "SubjectPublicKeyInfo");
  if (!spki) return fail(spki.error());
  if (!outer.done()) return fail("asn1: trailing data after SubjectPublicKeyInfo");
  der inner(*spki);
  auto algorithm = inner.element(0x30, "AlgorithmIdentifier");
  if (!algorithm) return fail(algorithm.error());
  auto bits = inner.element(0x03, "subjectPublicKey");
  if (!bits) return fail(bits.error());
  if (!inner.done()) return fail("asn1: trailing data in SubjectPublicKeyInfo");

  publicKeyInfo info;
  der alg(*algorithm);
  auto oid = alg.element(0x06, "algorithm OBJECT IDENTIFIER");
  if (!oid) return fail(oid.error());
  if (oid->empty()) return fail("asn1: empty OBJECT IDENTIFIER");
  // Copied, because the views from der point into the caller's bytes and the result may outlive
  // them.
  info.algorithm = std::string(*oid);
  // Anything after the identifier counts, even an explicit NULL (05 00).
  info.hasParameters = !alg.done();

  if (bits->empty()) return fail("asn1: empty BIT STRING");
  // The first content byte of a BIT STRING counts the unused bits at its end, so 33 bytes starting
  // with 00 give a 32-byte key.
  info.unusedBits = static_cast<std::uint8_t>((*bits)[0]);
  if (info.unusedBits > 7 || (info.unusedBits != 0 && bits->size() == 1)) {
    return fail("asn1: invalid BIT STRING");
  }
  info.key = std::string(bits->substr(1));
  return info;
}

}  // namespace trainhelper
