// make_sample_archive OUT: writes the sample archive (every record kind with
// the values the coverage checks expect) to OUT, replacing any file there.
#include <cstdio>
#include <exception>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/sample_archive.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_archive OUT\n");
    return 2;
  }
  try {
    using namespace quellmoor_dat::writer;
    write_file(argv[1], build_sample_archive());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_archive: %s\n", e.what());
    return 1;
  }
  return 0;
}
