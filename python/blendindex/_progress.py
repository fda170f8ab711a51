"""What a build shows of its progress, fed from the library's progress callback.

The library calls back on the build's thread once with done 0, then at most every 1/24 second,
and once at the end with done equal to total. Each display here is drawn only from those calls,
in Python, so that the library itself never writes to descriptor 2: a notebook, a test that
replaces sys.stderr and a terminal all get the same plain text.
"""

import sys
from typing import Any, Callable, Optional, TextIO, Union

ProgressArgument = Union[bool, str, Callable[[int, int], object]]


class Display:
    """Nothing at all; the base of the displays below."""

    def update(self, done: int, total: int) -> None:
        pass

    def close(self, completed: bool) -> None:
        """Ends the display: completed when every record was drawn."""

    def waiting(self, text: str) -> None:
        """Says once, before the first update, that the build waits (for another's lock)."""


def line_text(done: int, total: int) -> str:
    """The progress line, as "blendindex:  45% 453/1000"; an empty index is complete."""
    percent = 100 if total == 0 else done * 100 // total
    return f"blendindex: {percent:3d}% {done}/{total}"


class Line(Display):
    """One line on a text stream, rewritten from its start with a carriage return and ended with a
    line feed; no control sequence, so that it reads the same in a notebook and in a log."""

    def __init__(self, stream: Optional[TextIO]) -> None:
        self._stream = stream
        self._shown: Optional[str] = None
        self._total = 0

    def update(self, done: int, total: int) -> None:
        self._total = total
        text = line_text(done, total)
        if text != self._shown:
            self._write("\r" + text)
            self._shown = text

    def waiting(self, text: str) -> None:
        self._write(f"blendindex: {text}\n")

    def close(self, completed: bool) -> None:
        if completed and self._shown is not None:
            self.update(self._total, self._total)
        if self._shown is not None:
            self._write("\n")

    def _write(self, text: str) -> None:
        if self._stream is None:
            return
        try:
            self._stream.write(text)
            self._stream.flush()
        except (OSError, ValueError):
            # A closed or broken stream costs the display, never the build.
            self._stream = None


class Bar(Display):
    """A tqdm.auto bar: a widget in a notebook, tqdm's text bar elsewhere. It is made at the first
    call, when the total is known."""

    def __init__(self, make_bar: Callable[..., Any]) -> None:
        self._make_bar = make_bar
        self._bar: Any = None

    def update(self, done: int, total: int) -> None:
        if self._bar is None:
            self._bar = self._make_bar(total=total, desc="blendindex", unit="records")
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def waiting(self, text: str) -> None:
        # tqdm's own way to print beside bars; the bars draw on standard error.
        self._make_bar.write(f"blendindex: {text}", file=sys.stderr)

    def close(self, completed: bool) -> None:
        if self._bar is not None:
            self._bar.close()


class Calls(Display):
    """The caller's own function, called as function(done, total)."""

    def __init__(self, function: Callable[[int, int], object]) -> None:
        self._function = function

    def update(self, done: int, total: int) -> None:
        self._function(done, total)


def display_for(progress: ProgressArgument) -> Display:
    """The display that progress= asks for; TypeError or ValueError for one that is none, and
    ImportError for "tqdm" without tqdm, before any build starts."""
    if progress is True:
        return Line(sys.stderr)
    if progress is False or progress is None:
        return Display()
    expected = 'expected True, False, "tqdm" or a callable'
    if isinstance(progress, str):
        if progress != "tqdm":
            raise ValueError(f"progress is {progress!r}; {expected}")
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError(
                'progress="tqdm" needs the tqdm package (pip install tqdm, or Debian\'s '
                "python3-tqdm); progress=True draws a plain line without it"
            ) from error
        return Bar(tqdm)
    if callable(progress):
        return Calls(progress)
    raise TypeError(f"progress is {progress!r}; {expected}")
