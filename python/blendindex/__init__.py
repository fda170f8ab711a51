"""Build and map blended dataset indexes from Python.

A blended index interleaves the samples of several datasets in one deterministic order. `build`
computes it with libblendindex and returns the records as a read-only (total_count, 2) array of
little-endian uint64 (dataset index, sample index); `load` maps an index that already exists.
"""

from ._index import BlendIndexError, build, load
from ._library import LibraryNotFoundError, find_library

__all__ = ["BlendIndexError", "LibraryNotFoundError", "build", "find_library", "load"]
