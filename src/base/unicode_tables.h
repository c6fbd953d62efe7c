// Tables of Unicode character data, generated from the Unicode character database by
// scripts/unicode-tables; read through base/unicode.h.
#pragma once

#include <cstdint>
#include <span>

namespace vyr::unicode_tables {

// The code points first..last, both included.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Every `stride`-th code point from first to last folds to itself plus `delta`.
struct FoldRun {
  char32_t first;
  char32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

// Code points that are not printable: the general categories Cc, Cf, Cs, Co and Cn, and
// the separators Zs, Zl and Zp except the plain space U+0020. Sorted, disjoint.
extern const std::span<const CodeRange> kNonPrintable;
// The simple case folding (statuses C and S of CaseFolding.txt). Sorted by `first`,
// disjoint.
extern const std::span<const FoldRun> kSimpleFold;

}  // namespace vyr::unicode_tables
