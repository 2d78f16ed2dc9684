#!/usr/bin/env bash
# The main job: builds Kelo Swoop, starts the stand-in web service on loopback with a demo
# account, points a private settings store at it, starts KeloCentral (on the display when
# there is one, off screen otherwise), lets it sign in, sends a text and a contact through
# "kelo://" request URLs exactly as a browser link would, and prints what the service
# delivered. Then it registers the page filter, starts the browser stand-in SkimmerHost and
# streams a sample page through it, printing how many send links the page received.
# With a display KeloCentral and SkimmerHost keep running afterwards; stop KeloCentral with
#   XDG_CONFIG_HOME=... (printed below) build/bin/KeloCentral -ext
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
kelo_install_packages

# The same build tree as ./test.sh, so one build serves both; configured here only when new.
build_dir=${KELO_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target KeloCentral kelo-reg kelo-service kelo-api kelo-regsvr \
  Skimmer_IE SkimmerHost
bin=$PWD/$build_dir/bin

# A private installation: its own settings, data and runtime folders.
demo=${KELO_DEMO_DIR:-$PWD/$build_dir/demo}
rm -rf "$demo"
mkdir -p "$demo/config" "$demo/data" "$demo/cache" "$demo/runtime" "$demo/machine"
chmod 700 "$demo/runtime"
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache
export XDG_RUNTIME_DIR=$demo/runtime KELO_MACHINE_DIR=$demo/machine
export DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-disabled:}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi

service_pid=""
central_pid=""
host_pid=""
origin_pid=""
keep_running=""
cleanup() {
  [ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null || true
  [ -n "$keep_running" ] && return 0
  [ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null || true
  if [ -n "$central_pid" ]; then
    "$bin/KeloCentral" -ext || true
    wait "$central_pid" 2>/dev/null || true
  fi
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "== kelo-service with the demo account (user demo, password demo)"
"$bin/kelo-service" --db "$demo/service.db" user add demo demo --phone "+1 555 0100" --verified --free 20 --paid 5 \
  --firstname Demo >/dev/null
"$bin/kelo-service" --db "$demo/service.db" serve --listen 127.0.0.1:0 >"$demo/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$demo/service.log" 2>/dev/null && break; sleep 0.1; done
endpoint=$(grep -o 'http://[^ ]*/api/http/' "$demo/service.log" | head -1)
echo "   $endpoint"

reg() { "$bin/kelo-reg" add "$@" /f >/dev/null; }
reg 'HKCU\Software\Kelo\API' /v Server /d "$endpoint"
reg 'HKCU\Software\Kelo\Central' /v Website /d "${endpoint%/api/http/}"
reg 'HKCU\Software\Kelo\Central' /v ShowWizard /t REG_DWORD /d 0
reg 'HKCU\Software\Kelo\Account' /v Username /d demo
reg 'HKCU\Software\Kelo\Account' /v Password /d demo
reg 'HKCU\Software\Kelo\Account' /v SavePassword /t REG_DWORD /d 1
reg 'HKCU\Software\Kelo\Log' /v Trace /t REG_DWORD /d 1

echo "== KeloCentral signs in"
"$bin/KeloCentral" -sho >"$demo/central.log" 2>&1 &
central_pid=$!
log=$XDG_DATA_HOME/Kelo/kelo.log
for _ in $(seq 200); do grep -q "userkey=" "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "userkey=" "$log" || { echo "sign-in failed; see $log"; exit 1; }
echo "   signed in as demo"

# Request URLs as the page filter makes them: Base64 (no padding) of the UTF-8 payload.
b64() { printf '%s' "$1" | base64 -w0 | tr -d '='; }
text="Hello from Kelo Swoop, sent $(date '+%H:%M')"
contact=$'item-type:0:ctct\nfunction:0:send-data\nname:0:Ada%20Lovelace\nnumber:0:+1%20555%200142\ndest-number:0:myself\n'
echo "== kelo://text? and kelo://send? through KeloCentral -req"
"$bin/KeloCentral" -req "kelo://text?$(b64 "$text")"
"$bin/KeloCentral" -req "kelo://send?$(b64 "$contact")"

for _ in $(seq 100); do
  [ "$("$bin/kelo-service" --db "$demo/service.db" outbox | grep -c demo)" -ge 2 ] && break
  sleep 0.2
done
echo "== What the service delivered"
"$bin/kelo-service" --db "$demo/service.db" outbox | cut -f4-11 | column -t -s $'\t'

echo "== SkimmerHost streams a page through the page filter"
"$bin/kelo-regsvr" "$bin/libSkimmer_IE.so" >/dev/null
mkdir -p "$demo/www"
cp analysis/tests/corpus/contact.html "$demo/www/sample.html"
python3 -m http.server 0 --bind 127.0.0.1 --directory "$demo/www" >"$demo/origin.log" 2>&1 &
origin_pid=$!
"$bin/SkimmerHost" --listen 127.0.0.1:0 >"$demo/skimmerhost.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
  grep -q "port [0-9]" "$demo/origin.log" 2>/dev/null && grep -q "listening on" "$demo/skimmerhost.log" && break
  sleep 0.1
done
origin_port=$(grep -o 'port [0-9]*' "$demo/origin.log" | head -1 | cut -d' ' -f2)
proxy=$(grep -o 'http://[^ ]*/' "$demo/skimmerhost.log" | head -1)
page="http://127.0.0.1:$origin_port/sample.html"
links=$(curl -s --max-time 30 -x "$proxy" "$page" | grep -o 'kelo://send?' | wc -l)
echo "   $page through $proxy: $links send links"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  keep_running=1
  echo "KeloCentral, kelo-service and SkimmerHost keep running. Point a browser's HTTP proxy at"
  echo "  $proxy"
  echo "Stop them with:"
  echo "  XDG_CONFIG_HOME=$XDG_CONFIG_HOME XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR $bin/KeloCentral -ext; kill $service_pid $host_pid"
fi
