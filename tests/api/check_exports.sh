#!/bin/sh
# Usage: check_exports.sh LIBRARY. Fails unless the defined dynamic symbols are `sample` and the
# functions of blendindex.h whose names start with blendindex_, and nothing else.
set -eu
exported=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
expected="blendindex_build
blendindex_build_options_init
blendindex_counts_at
blendindex_cursor_close
blendindex_cursor_fill
blendindex_cursor_open
blendindex_cursor_position
blendindex_cursor_seek
blendindex_cursor_stop
blendindex_epoch_counts
blendindex_index_blend
blendindex_index_close
blendindex_index_counts
blendindex_index_dataset_count
blendindex_index_epochs
blendindex_index_fd
blendindex_index_open
blendindex_index_samples
blendindex_index_sizes
blendindex_index_total
blendindex_index_weights
blendindex_order_options_init
blendindex_parse_sizes
blendindex_seeded_samples
blendindex_shard_bounds
blendindex_status_text
blendindex_version_number
blendindex_version_string
blendindex_weighted_counts
sample"
if [ "$exported" != "$expected" ]; then
    echo "expected exactly these exports:" >&2
    echo "$expected" >&2
    echo "found:" >&2
    echo "$exported" >&2
    exit 1
fi
