// The node's operations as a command's flow calls them, on the flow's own copy of the record.
#pragma once

#include "config/config.h"
#include "node/node.h"

namespace tarnix::cli {

// Runs `operation` on the node with the flow's record brought in step before it (the node works on
// what the flow has) and after it (the flow takes in what the node changed).
template <typename Operation>
auto OnFlowRecord(node::Node& node, config::Config& config, Operation operation) {
  (void)node.config()->Sync(config);
  auto result = operation();
  (void)node.config()->Sync(config);
  return result;
}

}  // namespace tarnix::cli
