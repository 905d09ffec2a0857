#!/bin/sh
# Starts $TESSARD_SIM and passes its ready line on with another token: every call the app makes
# with it must be refused. The service keeps this script's standard input, so it still ends
# when the app does.
"$TESSARD_SIM" | sed -u 's/token=[A-Za-z0-9]*/token=wrongWRONGwrongWRONGwrongWRONG12/'
