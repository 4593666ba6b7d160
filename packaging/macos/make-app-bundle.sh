#!/usr/bin/env bash
# Assembles Tarnwick.app from built executables and signs it with the hardened
# runtime. Written ahead of the macOS build: this repository does not build the
# macOS executables yet, so run it on a Mac with executables built there.
#
#   packaging/macos/make-app-bundle.sh --version VERSION --bin-dir DIR --out DIR
#       [--server FILE] [--identity "Developer ID Application: NAME (TEAMID)"]
#       [--no-sign] [--archive]
#
#   --version   SemVer of the build; MAJOR.MINOR.PATCH goes into Info.plist
#               (macOS takes only dotted numbers there)
#   --bin-dir   folder holding the built tarnwick
#   --server    tarnwick-server to ship (default: DIR/tarnwick-server, else
#               binaries/tarnwick-server of the repository)
#   --identity  codesign identity; required unless --no-sign
#   --no-sign   assemble only (works on any system, for checking the layout)
#   --archive   also write Tarnwick.app.tar.gz with the bundle as its one
#               top-level folder, the form the updater installs
#
# Result:
#   OUT/Tarnwick.app/Contents/Info.plist
#   OUT/Tarnwick.app/Contents/PkgInfo
#   OUT/Tarnwick.app/Contents/MacOS/tarnwick
#   OUT/Tarnwick.app/Contents/MacOS/tarnwick-server   beside the main executable,
#                                                     the first place its lookup tries
#   OUT/Tarnwick.app/Contents/Resources/icon.icns
#
# Signing goes inside out: the server first, then the bundle, both with the
# hardened runtime, a secure time stamp and entitlements.plist (its one
# entitlement lets the server load the runtime it unpacks). The bundle's
# signature takes its identifier, org.tarnwick.app, from Info.plist. SHA-256
# code hashes are what codesign makes for a minimum system of 11.0. Notarise
# the result (xcrun notarytool submit ... --wait; xcrun stapler staple) before
# shipping it.
set -euo pipefail
export LC_ALL=C

readonly HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly ROOT="$(cd "$HERE/../.." && pwd)"

die() { printf 'make-app-bundle: %s\n' "$*" >&2; exit 1; }

version="" bin_dir="" out="" server="" identity="" sign=1 archive=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --version|--bin-dir|--out|--server|--identity)
      [[ $# -ge 2 && -n $2 ]] || die "$1 needs a value"
      case $1 in
        --version) version=$2 ;; --bin-dir) bin_dir=$2 ;; --out) out=$2 ;;
        --server) server=$2 ;; --identity) identity=$2 ;;
      esac
      shift 2 ;;
    --no-sign) sign=0; shift ;;
    --archive) archive=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1" ;;
  esac
done
[[ -n $version && -n $bin_dir && -n $out ]] || die "--version, --bin-dir and --out are required"

readonly NUM='(0|[1-9][0-9]*)'
[[ $version =~ ^$NUM\.$NUM\.$NUM([-+][0-9A-Za-z.+-]*)?$ ]] || die "\"$version\" is not a SemVer version"
short_version=${version%%[-+]*}

main="$bin_dir/tarnwick"
[[ -f $main && -x $main ]] || die "$main is not an executable file"
if [[ -z $server ]]; then
  if [[ -e $bin_dir/tarnwick-server ]]; then server=$bin_dir/tarnwick-server
  else server=$ROOT/binaries/tarnwick-server
  fi
fi
[[ -f $server && -x $server ]] || die "$server is not an executable file"
icon="$ROOT/icons/icon.icns"

if (( sign )); then
  [[ $(uname -s) == Darwin ]] || die "signing needs macOS (codesign); use --no-sign to assemble only"
  [[ -n $identity ]] || die "--identity is required for signing"
  command -v codesign >/dev/null || die "codesign is not available"
fi

app="$out/Tarnwick.app"
rm -rf -- "$app"
mkdir -p -- "$app/Contents/MacOS" "$app/Contents/Resources"

# Only the two version strings change; the rest of Info.plist is the file kept
# in the repository.
awk -v v="$short_version" '
  want && /<string>/ { sub(/<string>[^<]*<\/string>/, "<string>" v "</string>"); want = 0 }
  /<key>CFBundle(ShortVersionString|Version)<\/key>/ { want = 1 }
  { print }
' "$HERE/Info.plist" >"$app/Contents/Info.plist"
printf 'APPL????' >"$app/Contents/PkgInfo"
cp -- "$main" "$app/Contents/MacOS/tarnwick"
cp -- "$server" "$app/Contents/MacOS/tarnwick-server"
chmod 755 "$app/Contents/MacOS/tarnwick" "$app/Contents/MacOS/tarnwick-server"
if [[ -f $icon ]]; then
  cp -- "$icon" "$app/Contents/Resources/icon.icns"
else
  echo "make-app-bundle: warning: $icon is missing; the bundle has no icon" >&2
fi

if (( sign )); then
  codesign_args=(--force --timestamp --options runtime --entitlements "$HERE/entitlements.plist" --sign "$identity")
  codesign "${codesign_args[@]}" "$app/Contents/MacOS/tarnwick-server"
  codesign "${codesign_args[@]}" "$app"
  codesign --verify --strict --deep --verbose=2 "$app"
  codesign --display --requirements - "$app"
fi

if (( archive )); then
  tar --create --directory "$out" Tarnwick.app | gzip -9n >"$out/Tarnwick.app.tar.gz"
fi
echo "$app"
