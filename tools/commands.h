// The subcommands of `blendindex`, each returning its exit status. They report on the streams
// they are given, so that tests can read what a user would see.
#pragma once

#include <cstdio>

#include "command_line.h"

namespace blendindex::tool {

struct tool_streams final {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    int in = 0;  // standard input, for --sizes -
};

int run_build(const build_command& build, const tool_streams& streams);
int run_verify(const verify_command& verify, const tool_streams& streams);
int run_show(const show_command& show, const tool_streams& streams);
int run_records(const records_command& records, const tool_streams& streams);
int run_counts_at(const counts_at_command& counts_at, const tool_streams& streams);

// Parses args (the words after the program name) and runs the command.
int run_tool(std::span<const std::string_view> args, const tool_streams& streams = {});

}  // namespace blendindex::tool
