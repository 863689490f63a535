#!/usr/bin/env bash
# Installs every package the build and the tests need. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# Packages from bookworm itself.
BASE_PKGS=(
  build-essential cmake ninja-build pkg-config ccache mold stress-ng
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev nlohmann-json3-dev
  libsecret-1-dev dbus gnome-keyring
  python3-mnemonic sqlite3
  libboost1.74-dev libbrotli-dev chromium zenity iproute2
  # The page's browser checks: Chromium without a desktop's windows.
  chromium-headless-shell
  libre2-dev
  # The picture decoders and the JPEG encoder of the image variants; the
  # tests put EXIF chunks into WebP pictures with libwebp's mux library.
  libjpeg62-turbo-dev libpng-dev libwebp-dev
  # ICE agents of the core's direct peer paths (bookworm's build; trixie
  # stays pinned below it).
  libnice-dev
  # The masquerading routers of the namespace lab's NAT layout.
  nftables
  # The fuzz build (libFuzzer and its sanitizers come with clang's runtime).
  clang-16 libclang-rt-16-dev
  # llvm-cov and llvm-profdata of the same release, for scripts/fuzz-coverage.sh.
  llvm-16
)
# Newer builds than bookworm carries, taken from one suite each by name only.
BACKPORTS_PKGS=(libsqlcipher-dev sqlcipher)
TRIXIE_PKGS=(libmbedtls-dev libtinycbor-dev)

missing() {
  local out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

# The archive address of the machine's own configured Debian sources: the
# first enabled "deb" entry for the release itself (deb822 .sources files
# first, then the one-line lists), so the extra suites come from whatever
# mirror the machine already uses.
debian_mirror() {
  local release files=()
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$EXTRA_SOURCES" ] || files+=("$f")
  done
  if [ ${#files[@]} -gt 0 ]; then
    awk -v release="$release" '
      function flush() {
        if (enabled && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " release " ") && uris != "" && found == "") {
          split(uris, u, " "); found = u[1]
        }
        types = ""; suites = ""; uris = ""; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      {
        key = tolower($1); sub(/:$/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value
        else if (key == "suites") suites = value
        else if (key == "uris") uris = value
        else if (key == "enabled") enabled = (tolower(value) != "no")
      }
      END { flush(); if (found != "") print found }
    ' "${files[@]}" | head -n 1 | grep . && return 0
  fi
  files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && files+=("$f")
  done
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || return 1
  # deb [options] URI suite components...
  awk -v release="$release" '
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == release) { print $i; exit }
    }
  ' "${files[@]}" | grep .
}

EXTRA_SOURCES=/etc/apt/sources.list.d/quorin-extra.sources

ensure_sources() {
  if [ ! -f "$EXTRA_SOURCES" ]; then
    local mirror
    if ! mirror=$(debian_mirror); then
      echo "install-deps: no Debian source for this release found in /etc/apt/sources.list or /etc/apt/sources.list.d; add one, then run again" >&2
      exit 1
    fi
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | $SUDO tee "$EXTRA_SOURCES" >/dev/null
  fi
}

# Trixie stays at 100 so that nothing is taken from it but the packages
# installed from it by name. Backports sits one above it: at equal priority
# apt would prefer trixie's newer build of a package installed from backports
# (sqlcipher) and try to pull trixie's C library with it on the next upgrade.
PIN_TEXT='Package: *
Pin: release n=trixie
Pin-Priority: 100

Package: *
Pin: release n=bookworm-backports
Pin-Priority: 101'

# Also corrects a pin file written by an earlier version of this script.
ensure_pins() {
  local pin=/etc/apt/preferences.d/quorin-extra.pref
  if [ "$(cat "$pin" 2>/dev/null)" != "$PIN_TEXT" ]; then
    printf '%s\n' "$PIN_TEXT" | $SUDO tee "$pin" >/dev/null
  fi
}

# Node.js for the page build (webui/). Development machines may carry a newer
# Node.js whose own npm must stay, so Debian's nodejs and npm come in only
# where no node is on the PATH; any node from 18 on is accepted. Debian's npm
# is never put beside another build of nodejs: apt refuses that pair.
if command -v node >/dev/null; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$node_major" -lt 18 ]; then
    echo "install-deps: the page build needs Node.js 18 or newer; $(command -v node) is $(node --version 2>/dev/null || echo unknown)" >&2
    exit 1
  fi
  if ! command -v npm >/dev/null; then
    if dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -q dfsg; then
      BASE_PKGS+=(npm)
    else
      echo "install-deps: $(command -v node) has no npm beside it; install the npm of that Node.js" >&2
      exit 1
    fi
  fi
else
  BASE_PKGS+=(nodejs npm)
fi

ensure_pins
m_base=$(missing "${BASE_PKGS[@]}")
m_bp=$(missing "${BACKPORTS_PKGS[@]}")
m_tx=$(missing "${TRIXIE_PKGS[@]}")
if [ -z "$m_base$m_bp$m_tx" ]; then
  exit 0
fi

ensure_sources
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ -n "$m_base" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $m_base
fi
if [ -n "$m_bp" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports $m_bp
fi
if [ -n "$m_tx" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends -t trixie $m_tx
fi
