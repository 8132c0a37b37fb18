# Stand-in for the browser runtime's entry module: reports as one JSON object
# what the module sees of its interpreter and environment, and what a child
# process it starts sees, then exits with the status given as "exit=N".
import json
import os
import subprocess
import sys


def child_environment_names():
    listing = subprocess.run(["/usr/bin/env", "-0"], stdout=subprocess.PIPE, check=True).stdout
    return sorted(entry.split(b"=", 1)[0].decode() for entry in listing.split(b"\0") if entry)


status = 0
for argument in sys.argv[1:]:
    if argument.startswith("exit="):
        status = int(argument[len("exit="):])

report = {
    "argv": sys.argv,
    "orig_argv": sys.orig_argv,
    "environ": sorted(os.environ),
    "child_environ": child_environment_names(),
    "isolated": sys.flags.isolated,
    "utf8_mode": sys.flags.utf8_mode,
    "dont_write_bytecode": sys.dont_write_bytecode,
    "site_imported": "site" in sys.modules,
    "path": sys.path,
    "executable": sys.executable,
    "prefixes": [sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix],
}
sys.stdout.write(json.dumps(report))
sys.stdout.flush()
sys.exit(status)
