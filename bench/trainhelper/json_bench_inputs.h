// The inputs of the JSON benchmarks, generated from fixed seeds so that the
// C++ side and the node reference read the very same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace trainhelper::jsjson::bench {

// A JSON document of about `bytes` bytes: an array of records with keys,
// ASCII and non-ASCII strings, escapes, integers, fractions, booleans, nulls,
// nested arrays and objects.
std::string document(std::size_t bytes);

// `count` finite doubles from random bit patterns.
std::vector<double> doubles(std::size_t count);

}  // namespace trainhelper::jsjson::bench
