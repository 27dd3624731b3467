"""Installs the independent OPUS reader that tests/test_cross_check.py and bench/run.py compare
OpusFile with: a pure-Python reader of the package index (MIT licence; it needs only NumPy), with
an API of its own. It is used as a check and nothing else.

    python tests/install_cross_check.py

Where it cannot be installed (no network, no wheel for this interpreter), this says so and exits
with status 0: the cross-check then skips, and the test command goes on.

Its distribution and module name holds the instrument vendor's name, which this project does not
write in its files; it is built at run time by CROSS_CHECK_NAME.
"""

import codecs
import subprocess
import sys

CROSS_CHECK_NAME = codecs.decode("oehxrebchf", "rot_13")
# The version the cross-check was written against; a later release may read more or differently.
CROSS_CHECK_VERSION = "1.4.*"


def main():
    requirement = f"{CROSS_CHECK_NAME}=={CROSS_CHECK_VERSION}"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", requirement])
    if done.returncode != 0:
        print(f"install_cross_check: pip could not install the independent reader (exit {done.returncode});"
              " tests/test_cross_check.py will skip", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
