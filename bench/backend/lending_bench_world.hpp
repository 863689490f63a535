// What the lending benchmarks share: the ids of the owner and the lender,
// a scratch folder in memory, and the online peer entry that reaches the
// lender.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "lending/methods.hpp"

namespace lending_bench {

inline const base::Bytes kLuid(32, 0x11), kHid(32, 0x22), kLender(32, 0x4c), kLenderHost(32, 0x4d);

// A fresh folder under /dev/shm named after the benchmark.
inline std::filesystem::path scratch(const std::string& name) {
  std::string pattern = "/dev/shm/" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

inline sdk::Peer peer_of(const base::Bytes& luid, const base::Bytes& ruid, const base::Bytes& rhid) {
  sdk::Peer p;
  p.luid = luid;
  p.ruid = ruid;
  p.rhid = rhid;
  p.protocol = "quorin";
  p.online = true;
  return p;
}

}  // namespace lending_bench
