"""The Python examples of the README and docs/, which the docs tests read and the packaging
tests type-check and run."""
import re

from conftest import REPO

PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


def doc_examples():
    """(page, number, source) of each Python example of the README and docs/: whole programs."""
    return [(page.relative_to(REPO).as_posix(), number, source)
            for page in PAGES
            for number, source in enumerate(
                re.findall(r"```python\n(.*?)```", page.read_text(), re.S), 1)]


def example_with(text):
    [source] = [source for _, _, source in doc_examples() if text in source]
    return source
