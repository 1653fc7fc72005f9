"""``python -m nivra.server``: run the reference server."""

import sys

from .cli import main

sys.exit(main())
