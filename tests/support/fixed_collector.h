// A collector for tests that describes and collects what it is given.
#pragma once

#include <mutex>
#include <vector>

#include "metrics/registry.h"

namespace vorn::testing {

// Replays the descriptions, families and error fixed at construction on every call, without
// checking the families against the descriptions, so a test can make them disagree.
class FixedCollector final : public metrics::Collector {
 public:
  FixedCollector(std::vector<metrics::Desc> descs, std::vector<metrics::FamilySnapshot> families = {},
                 Error err = {})
      : descs_(std::move(descs)), families_(std::move(families)), err_(std::move(err)) {}
  std::vector<metrics::Desc> Describe() const override { return descs_; }
  Error Collect(std::vector<metrics::FamilySnapshot>& out) const override {
    // Appends after whatever out already holds, even when err_ is set, so a failing collection can
    // still deliver families.
    out.insert(out.end(), families_.begin(), families_.end());
    return err_;
  }

 private:
  std::vector<metrics::Desc> descs_;
  std::vector<metrics::FamilySnapshot> families_;
  Error err_;
};

}  // namespace vorn::testing
