import sys

from vantle.export.command import main

sys.exit(main())
