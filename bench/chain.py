#!/usr/bin/python3
"""Makes a chain of DEPTH nested folders named "d" at PATH (which must not exist).

    chain.py PATH DEPTH

Each level is made relative to the one above, so the chain may run far past
PATH_MAX.
"""
import os
import sys


def main():
    path, depth = sys.argv[1], int(sys.argv[2])
    os.mkdir(path)
    fd = os.open(path, os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


if __name__ == "__main__":
    main()
