# Debian packages the build, the tests and the program need. Sourced by test.sh and run.sh;
# installs only what is missing, so a second run does not touch the package manager.
KELO_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache libxcb1-dev
  qt6-base-dev libsqlite3-dev libpq-dev libpugixml-dev
  libcurl4-openssl-dev libsodium-dev libssl-dev libsecret-1-dev libcpp-httplib-dev libboost-dev libical-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus xdg-utils python3 curl
)

# Only the tests and benchmarks need these: a keyring for the data-protection tests, the
# phone-number libraries that the page-analysis benchmark compares against, zlib for the
# compressed answers that the browser stand-in's tests serve, headless Chromium as the
# browser in front of SkimmerHost and the openssl tool for its https origin; the PostgreSQL
# server that the service tests start.
KELO_TEST_PACKAGES=(
  gnome-keyring xvfb xauth
  libre2-dev libphonenumber-dev
  zlib1g-dev chromium openssl
  postgresql
)

kelo_install_packages() {
  local missing=()
  local p
  for p in "${KELO_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
