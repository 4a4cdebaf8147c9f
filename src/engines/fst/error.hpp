// Errors of the FST engine.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace quorvale::fst {

// What the engine reports. Only the kind is displayed ("FST error" or
// "I/O error"); the detail (offending sizes, checksums, ...) is kept for
// debugging and never shown to users.
class Error : public std::exception {
 public:
  enum class Kind { Fst, Io };

  Error(Kind kind, std::string detail, std::exception_ptr cause = nullptr)
      : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return kind_ == Kind::Fst ? "FST error" : "I/O error"; }
  const std::string& detail() const noexcept { return detail_; }
  // For a sink's failure (Io): what the sink threw, so that a caller that
  // knows the sink can report the failure itself (a full disk, with the
  // system's text) rather than the engine's kind of it.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  Kind kind_;
  std::string detail_;
  std::exception_ptr cause_;
};

// Malformed node bytes met by the decoder (a node outside the bytes, a width
// above 8, a target that is not below its node). Kind Fst, so it displays as
// "FST error" to callers that do not single it out.
class Corrupt : public Error {
 public:
  explicit Corrupt(std::string detail) : Error(Kind::Fst, std::move(detail)) {}
};

// A Levenshtein automaton that cannot be built; what() is the full message.
class AutomatonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvale::fst
