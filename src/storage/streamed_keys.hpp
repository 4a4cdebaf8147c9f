// What a streamed build is handed: one pass over its keys (or a way to start
// a fresh one) and its build context. Every kind's build into a file takes
// these.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "build_context.hpp"

namespace quorvale {

// One pass over the keys of a streamed build. The view handed out stays
// valid until the next call. An implementation may also end its stream by
// throwing; the build then unwinds, leaving nothing behind on disk.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual bool next(std::string_view& key) = 0;
  // Whether every key handed out is valid UTF-8 already (a reader that
  // checked it, or text of the interpreter), so a build need not check again.
  virtual bool yields_utf8() const noexcept { return false; }
};

// A fresh pass over the same keys each time it is called.
using SourceFactory = std::function<std::unique_ptr<KeySource>()>;

}  // namespace quorvale
