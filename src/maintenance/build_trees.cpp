// The trees this program was built from, set when the build is configured (TARNIX_SOURCE_TREE and
// TARNIX_BUILD_TREE, defined for this file alone by src/CMakeLists.txt).
#include "maintenance/uninstall_system.h"

namespace tarnix::maintenance {

std::vector<std::filesystem::path> BuildTrees() {
  std::vector<std::filesystem::path> trees;
  for (std::string_view tree :
       {std::string_view(TARNIX_SOURCE_TREE), std::string_view(TARNIX_BUILD_TREE)}) {
    if (!tree.empty()) trees.emplace_back(tree);
  }
  return trees;
}

}  // namespace tarnix::maintenance
