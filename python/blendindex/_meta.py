"""Reading the meta file of an index by the rules of the library's own reader
(src/index/json_reader.cc and src/index/index_reader.cc), with the same messages.

Python's json module would accept what that reader refuses (a byte order mark, a key twice, NaN,
\\u escapes), so a file could read as an index here and as damage in the tool. Until the library
exports its reader, this module mirrors it line for line; tests/index_header_cases.json holds
both to the same cases.
"""

import os
import stat
from typing import Dict, List, Union

# A meta file is one short line; anything much larger is not one, and is refused unread.
META_FILE_LIMIT = 65536

_MAX_UINT64 = 2**64 - 1
_BLANKS = b" \t\n\r"
_DELIMITERS = _BLANKS + b",]}:"
# The longest piece of text quoted in a message; a damaged file can hold megabytes on one line.
_QUOTED_TEXT_LIMIT = 40
# Nesting deeper than this is no index file; the limit keeps the recursion bounded.
_MAX_DEPTH = 64


class ReadError(Exception):
    """A file that is refused before it is parsed: not a regular file, or too large."""


class MetaError(Exception):
    """The meta file's text is not a meta file; the message follows the file's name."""


def read_regular_file(path: bytes, limit: int) -> bytes:
    """The bytes of a regular file of at most limit bytes. Opening does not block (a FIFO would
    otherwise wait for a writer), and anything but a regular file is refused before a byte is
    read. Raises OSError, or ReadError("not a regular file" or "larger than N bytes")."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ReadError("not a regular file")
        if info.st_size > limit:
            raise ReadError(f"larger than {limit} bytes")
        chunks = []
        taken = 0
        # One byte beyond the limit tells a file that grew since fstat from one that is full.
        while taken <= limit:
            chunk = os.read(fd, limit + 1 - taken)
            if not chunk:
                break
            chunks.append(chunk)
            taken += len(chunk)
        if taken > limit:
            raise ReadError(f"larger than {limit} bytes")
        return b"".join(chunks)
    finally:
        os.close(fd)


class _Value:
    __slots__ = ("data", "line", "text")

    def __init__(self, line: int, text: str) -> None:
        self.data: Union[int, bytes, List["_Value"], Dict[bytes, "_Value"], None] = None
        self.line = line  # where the value starts, counted from 1
        self.text = text  # the value's first token as it appears, for messages


def _decoded(raw: bytes) -> str:
    return raw.decode("utf-8", "backslashreplace")


class _Parser:
    def __init__(self, text: bytes) -> None:
        self.text = text
        self.pos = 0
        self.line = 1

    def parse_document(self) -> _Value:
        if self.text.startswith(b"\xef\xbb\xbf"):
            self.fail("the text starts with a byte order mark")
        value = self.parse_value(0)
        self.skip_blanks()
        if self.pos != len(self.text):
            self.fail(f"unexpected '{self.token()}' after the value")
        return value

    def parse_value(self, depth: int) -> _Value:
        self.skip_blanks()
        if self.pos == len(self.text):
            self.fail("unexpected end of the text")
        if depth > _MAX_DEPTH:
            self.fail("nesting is too deep")
        value = _Value(self.line, self.token())
        first = self.text[self.pos:self.pos + 1]
        if first == b"[":
            value.data = self.parse_array(depth)
        elif first == b"{":
            value.data = self.parse_object(depth)
        elif first == b'"':
            value.data = self.parse_string()
        else:
            value.data = self.parse_number()
        return value

    def parse_array(self, depth: int) -> List[_Value]:
        self.pos += 1
        items: List[_Value] = []
        self.skip_blanks()
        if self.peek(b"]"):
            self.pos += 1
            return items
        while True:
            items.append(self.parse_value(depth + 1))
            self.skip_blanks()
            if self.peek(b","):
                self.pos += 1
            elif self.peek(b"]"):
                self.pos += 1
                return items
            else:
                self.fail(f"expected ',' or ']', found {self.found()}")

    def parse_object(self, depth: int) -> Dict[bytes, _Value]:
        self.pos += 1
        members: Dict[bytes, _Value] = {}
        self.skip_blanks()
        if self.peek(b"}"):
            self.pos += 1
            return members
        while True:
            self.skip_blanks()
            if not self.peek(b'"'):
                self.fail(f"expected a key, found {self.found()}")
            key_line = self.line
            key = self.parse_string()
            if key in members:
                self.line = key_line
                self.fail(f'duplicate key "{_decoded(key[:_QUOTED_TEXT_LIMIT])}"')
            self.skip_blanks()
            if not self.peek(b":"):
                self.fail(f"expected ':', found {self.found()}")
            self.pos += 1
            members[key] = self.parse_value(depth + 1)
            self.skip_blanks()
            if self.peek(b","):
                self.pos += 1
            elif self.peek(b"}"):
                self.pos += 1
                return members
            else:
                self.fail(f"expected ',' or '}}', found {self.found()}")

    # The one-letter escapes that the files need are decoded; \u and the rest are refused.
    def parse_string(self) -> bytes:
        start_line = self.line
        self.pos += 1
        out = bytearray()
        text = self.text
        while self.pos < len(text):
            c = text[self.pos:self.pos + 1]
            self.pos += 1
            if c == b'"':
                return bytes(out)
            if c == b"\n":
                break
            if c != b"\\":
                out += c
                continue
            if self.pos == len(text):
                break
            escaped = text[self.pos:self.pos + 1]
            self.pos += 1
            if escaped in (b'"', b"\\", b"/"):
                out += escaped
            elif escaped == b"n":
                out += b"\n"
            elif escaped == b"t":
                out += b"\t"
            else:
                self.fail(f"unsupported escape '\\{_decoded(escaped)}' in a string")
        self.line = start_line
        self.fail("a string is not closed on its line")
        raise AssertionError("unreachable")

    def parse_number(self) -> int:
        raw = self.token_bytes()
        # Digits only, no sign, within 64 bits, and no leading zeros: "007" is no JSON number.
        if not raw.isdigit() or int(raw) > _MAX_UINT64 or (len(raw) > 1 and raw[:1] == b"0"):
            self.fail(f"'{_decoded(raw)}' is not an unsigned integer")
        self.pos += len(raw)
        return int(raw)

    def skip_blanks(self) -> None:
        text = self.text
        while self.pos < len(text) and text[self.pos] in _BLANKS:
            if text[self.pos] == 0x0A:
                self.line += 1
            self.pos += 1

    def peek(self, c: bytes) -> bool:
        return self.text[self.pos:self.pos + 1] == c

    # The text from the current position up to the next delimiter (at least one character).
    def token_bytes(self) -> bytes:
        text = self.text
        end = self.pos
        while (end < len(text) and (end == self.pos or text[end] not in _DELIMITERS)
               and end - self.pos < _QUOTED_TEXT_LIMIT):
            end += 1
        return text[self.pos:end]

    def token(self) -> str:
        return _decoded(self.token_bytes())

    def found(self) -> str:
        return "the end" if self.pos == len(self.text) else f"'{self.token()}'"

    def fail(self, message: str) -> None:
        raise MetaError(f"line {self.line}: {message}")


def parse_meta(text: bytes) -> int:
    """The total_count of a meta file's text: an object whose "dtype" is "uint64", whose
    "total_count" is an unsigned 64-bit integer and whose "shape" is [total_count, 2]. Other
    members are ignored, so that a later writer may add some. Raises MetaError."""
    document = _Parser(text).parse_document()
    if not isinstance(document.data, dict):
        raise MetaError(f"expected an object, found {document.text}")
    members = document.data
    dtype = members.get(b"dtype")
    if dtype is None:
        raise MetaError('has no "dtype"')
    if dtype.data != b"uint64":
        raise MetaError(f'expected dtype "uint64", found {dtype.text}')
    total = members.get(b"total_count")
    if total is None:
        raise MetaError('has no "total_count"')
    if not isinstance(total.data, int):
        raise MetaError(f"expected an unsigned total_count, found {total.text}")
    count = total.data
    shape = members.get(b"shape")
    if shape is None:
        raise MetaError('has no "shape"')
    dims = shape.data
    if not (isinstance(dims, list) and len(dims) == 2 and isinstance(dims[0].data, int)
            and dims[0].data == count and isinstance(dims[1].data, int) and dims[1].data == 2):
        found = "[" + ",".join(d.text for d in dims) + "]" if isinstance(dims, list) else shape.text
        raise MetaError(f"expected shape [{count},2], found {found}")
    return count
