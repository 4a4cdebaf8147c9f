// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvale-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }
  // The paths of the scratch directories in it (names bearing the project's
  // mark), and of the one there is (empty when there is none or several).
  std::set<std::string> scratch_dirs() const {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_))
      if (e.path().filename().string().find(".quorvale-") != std::string::npos) out.insert(e.path().string());
    return out;
  }
  std::string scratch_dir() const {
    const std::set<std::string> all = scratch_dirs();
    return all.size() == 1 ? *all.begin() : std::string();
  }

 private:
  std::filesystem::path path_;
};

// The names in the directory at `dir`.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
