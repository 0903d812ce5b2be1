"""Planting lines in a copy of a fixture tree, for the layout checks' tests."""
import os


def append(root, relative, text):
    """Appends text to the file relative to root (made, with its folders, if
    missing); returns the number of the first appended line."""
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    before = 0
    if os.path.exists(path):
        with open(path) as f:
            before = len(f.read().splitlines())
    with open(path, "a") as f:
        f.write(text)
    return before + 1
