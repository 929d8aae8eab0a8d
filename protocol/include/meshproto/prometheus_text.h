// The Prometheus text format (version 0.0.4) as both programs' metrics
// write it: families of samples, each name under the program's prefix.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace meshproto {

// A label value with backslash, double quote and line feed escaped.
[[nodiscard]] std::string escapePrometheusLabel(std::string_view value);

class PrometheusText {
 public:
  explicit PrometheusText(std::string_view prefix) : prefix_(prefix) {}
  // The HELP and TYPE lines of a family, before its samples. Help texts are
  // the programs' own, without backslashes or line feeds.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample; `labels` alternate names and values (the values are escaped
  // here).
  void sample(std::string_view name, std::span<const std::string_view> labels,
              std::string_view value);
  void sample(std::string_view name, std::initializer_list<std::string_view> labels,
              std::string_view value) {
    sample(name, std::span<const std::string_view>(labels.begin(), labels.size()), value);
  }
  [[nodiscard]] std::string take() { return std::move(text_); }

 private:
  std::string prefix_;
  std::string text_;
};

}  // namespace meshproto
