#!/usr/bin/env bash
# Packs a built application bundle as an update release:
#   <Name>-<version>-<platform>.app.tar.gz          the bundle as the archive's one top-level directory
#   <Name>-<version>-<platform>.app.tar.gz.minisig  its minisign signature; the trusted comment
#                                                    carries version:<version>
#   latest.json                                      the feed manifest; its "signature" is the
#                                                    signature file, base64-encoded as one line
#
# --version must be the version the bundle was built as (its program says which).
#
# The secret key stays where it is: minisign reads it (and asks for its password, if it has
# one); this script never copies or prints it.
#
# usage: make-release.sh --bundle DIR.app --version VERSION --secret-key FILE --url-base URL
#                        [--out DIR] [--notes TEXT] [--platform KEY]
set -euo pipefail

die() { echo "make-release: $*" >&2; exit 1; }

usage() {
  sed -n 's/^# usage: /usage: /p; s/^#   *\(\[--out.*\)/\1/p' "$0" >&2
  exit 2
}

bundle="" version="" secret_key="" url_base="" out="." notes="" have_notes=0 platform="linux-x86_64"
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle=${2-}; shift 2 ;;
    --version) version=${2-}; shift 2 ;;
    --secret-key) secret_key=${2-}; shift 2 ;;
    --url-base) url_base=${2-}; shift 2 ;;
    --out) out=${2-}; shift 2 ;;
    --notes) notes=${2-}; have_notes=1; shift 2 ;;
    --platform) platform=${2-}; shift 2 ;;
    -h|--help) usage ;;
    *) die "unknown argument: $1" ;;
  esac
done
[ -n "$bundle" ] && [ -n "$version" ] && [ -n "$secret_key" ] && [ -n "$url_base" ] || usage
[ -d "$bundle" ] || die "not a directory: $bundle"
[ -r "$secret_key" ] || die "cannot read the secret key: $secret_key"
case "$version" in
  *[!A-Za-z0-9.+-]*|"") die "not a version: $version" ;;
esac
case "$platform" in
  *[!a-z0-9_-]*|"") die "not a platform key: $platform" ;;
esac
command -v minisign >/dev/null || die "minisign is not installed"

# The version the bundle's program was built as: the build places it in the executable
# after a marker. A release must carry that version: a client that sees an offer newer
# than the program it then installs would install the same release again at every quit.
marker="qm-bundle-version="
built_versions=$( { LC_ALL=C grep -a -r -o -h -- "${marker}[A-Za-z0-9.+-]\+" "$bundle" || true; } \
  | sed "s/^${marker}//" | LC_ALL=C sort -u | tr '\n' ' ')
built_versions=${built_versions% }
case "$built_versions" in
  "") die "no program in $bundle names its version: is it a build of the shell?" ;;
  *" "*) die "the programs in $bundle are of more than one version: $built_versions" ;;
esac
[ "$built_versions" = "$version" ] ||
  die "--version $version is not the version the bundle was built as ($built_versions)"

# A JSON string; refuses control characters other than tab, line feed and carriage return.
json_string() {
  local s=$1
  if printf '%s' "$s" | tr -d '\t\n\r' | LC_ALL=C grep -q '[[:cntrl:]]'; then
    die "control characters are not allowed in: $s"
  fi
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  printf '"%s"' "$s"
}

bundle_dir=$(cd "$bundle" && pwd -P)
name=$(basename "$bundle_dir")
stem=$(printf '%s' "${name%.app}" | LC_ALL=C tr -c 'A-Za-z0-9._-' '-')
artifact="${stem}-${version}-${platform}.app.tar.gz"
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
case "$out/" in
  "$bundle_dir"/*) die "the output directory must not lie inside the bundle" ;;
esac

# 1. The archive: the bundle's own directory at the top, owners neutral, names sorted.
tar --create --gzip --file "$out/$artifact" --directory "$(dirname "$bundle_dir")" \
    --owner=0 --group=0 --numeric-owner --sort=name -- "$name"

# 2. The signature, with the version in the trusted comment (tab-separated fields).
trusted=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$artifact" "$version")
rm -f "$out/$artifact.minisig"
minisign -S -s "$secret_key" -m "$out/$artifact" -x "$out/$artifact.minisig" -t "$trusted" >/dev/null

# 3. The manifest.
signature=$(base64 -w0 "$out/$artifact.minisig")
url="${url_base%/}/$artifact"
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
notes_json=null
[ "$have_notes" = 1 ] && notes_json=$(json_string "$notes")
{
  printf '{\n'
  printf '  "version": %s,\n' "$(json_string "$version")"
  printf '  "notes": %s,\n' "$notes_json"
  printf '  "pub_date": %s,\n' "$(json_string "$pub_date")"
  printf '  "platforms": {\n'
  printf '    %s: {\n' "$(json_string "$platform")"
  printf '      "url": %s,\n' "$(json_string "$url")"
  printf '      "signature": %s\n' "$(json_string "$signature")"
  printf '    }\n  }\n}\n'
} > "$out/latest.json"

echo "$out/$artifact"
echo "$out/$artifact.minisig"
echo "$out/latest.json"
