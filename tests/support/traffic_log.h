// Traffic-log blocks as the tool writes them: "SEND:" or "RECV:", a line feed, the data and
// two line feeds; a SEND block of a failed write ends after its first line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace fleet::test {

// How often `needle` occurs in `text`, overlapping occurrences counted.
inline std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

struct Block {
  bool send = false;
  bool complete = true;  // false: the block ended after its first line
  std::string data;
};

// Splits a traffic log into its blocks. The data of a block must not itself contain a
// block head right after two line feeds.
inline std::vector<Block> parseLog(const std::string& log) {
  std::vector<Block> blocks;
  auto isHead = [&](std::size_t at) {
    return log.compare(at, 6, "SEND:\n") == 0 || log.compare(at, 6, "RECV:\n") == 0;
  };
  std::size_t p = 0;
  while (p < log.size()) {
    if (!isHead(p)) {
      ADD_FAILURE() << "no block head at " << p << " in:\n" << log;
      return blocks;
    }
    Block b;
    b.send = log[p] == 'S';
    p += 6;
    if (p == log.size() || isHead(p)) {
      b.complete = false;
      blocks.push_back(b);
      continue;
    }
    std::size_t q = p;
    for (;;) {
      q = log.find("\n\n", q);
      if (q == std::string::npos) {
        ADD_FAILURE() << "unterminated block in:\n" << log;
        return blocks;
      }
      if (q + 2 == log.size() || isHead(q + 2)) break;
      ++q;
    }
    b.data = log.substr(p, q - p);
    blocks.push_back(b);
    p = q + 2;
  }
  return blocks;
}

}  // namespace fleet::test
