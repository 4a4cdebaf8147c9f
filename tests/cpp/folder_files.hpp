// Reading and replacing the files of a build's scratch folder in tests: a
// folder hands out no path, only its files by name.
#pragma once

#include <string>

#include "output/output.hpp"

inline std::string read_all(const quorvale::File& file) {
  std::string out;
  char buf[65536];
  for (std::uint64_t at = 0;;) {
    const std::size_t got =
        file.read_some_at(std::span<unsigned char>(reinterpret_cast<unsigned char*>(buf), sizeof buf), at);
    if (got == 0) return out;
    out.append(buf, got);
    at += got;
  }
}

inline std::string read_in(const quorvale::output::Folder& folder, const std::string& name) {
  return read_all(folder.open_read(name));
}

// Replaces the file `name` of the folder with one holding `content`.
inline void write_in(const quorvale::output::Folder& folder, const std::string& name, const std::string& content) {
  try {
    folder.remove(name);
  } catch (const quorvale::IndexError&) {
  }
  quorvale::File f = folder.create(name);
  f.write_all(content);
}
