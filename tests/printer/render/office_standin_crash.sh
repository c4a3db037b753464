#!/bin/sh
# The stand-in suite in its crashing form, as one program that the pool's service can be given.
exec "$(dirname "$0")/office_standin" crash "$@"
