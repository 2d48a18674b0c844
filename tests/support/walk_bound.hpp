// Lowers the listing walks' page bound for one test, so that a walk reaches it in a few requests.
#pragma once

#include <cstdint>

#include "aws/listing.hpp"

namespace ostrel::test {

class WalkPageBound {
 public:
  explicit WalkPageBound(std::uint64_t pages) { aws::set_max_walk_pages(pages); }
  ~WalkPageBound() { aws::set_max_walk_pages(aws::MAX_WALK_PAGES); }
  WalkPageBound(const WalkPageBound&) = delete;
  WalkPageBound& operator=(const WalkPageBound&) = delete;
};

}  // namespace ostrel::test
