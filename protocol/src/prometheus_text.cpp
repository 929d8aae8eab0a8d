/*
 * Appends metrics in the Prometheus text format to one string: family() writes the HELP and TYPE
 * lines, sample() a line with a value. Both put the same prefix before the name, and the caller
 * keeps a family ahead of its samples.
 */
#include "meshproto/prometheus_text.h"

namespace meshproto {

std::string escapePrometheusLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += prefix_;
  text_ += name;
  text_ += ' ';
  // Written as it is, so the help text must not contain a line break.
  text_ += help;
  text_ += "\n# TYPE ";
  text_ += prefix_;
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::span<const std::string_view> labels,
                            std::string_view value) {
  text_ += prefix_;
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    // Labels are a flat list of names and values in turn: peer, a, dir, rx gives
    // {peer="a",dir="rx"}. Only the values are escaped.
    for (std::size_t i = 0; i + 1 < labels.size(); i += 2) {
      if (i > 0) text_ += ',';
      text_ += labels[i];
      text_ += "=\"";
      text_ += escapePrometheusLabel(labels[i + 1]);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

}  // namespace meshproto
