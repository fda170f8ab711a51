// blendindex: builds, verifies and shows blended indexes from the command line.
#include <string_view>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return blendindex::tool::run_tool(args);
}
