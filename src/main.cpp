#include "app/root.h"
#include "base/build_info.h"

int main(int argc, char** argv) {
  velmora::app::Execute(velmora::build::kCommit, velmora::build::kVersion, argc, argv);
  return 0;
}
