# Sourced by the scripts that build libraries from Debian 12's own source packages. Sources come
# through an apt configuration of our own (deb-src for bookworm main) under $cache/apt; the
# machine's apt sources, lists and caches are never touched.
#
# Needs: cache (a folder the caller has locked), packages (source package names), log.
# Sets:  apt_opts, version[PACKAGE] (the version bookworm has now).
# Then:  debianSourcesFetch DIR  unpacks every package of that version into DIR;
#        srcdir PACKAGE          names its unpacked folder.

apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat >"$apt_dir/sources.list.d/bookworm-src.sources" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root
)

# Refreshed once a day, so a rebuilt prefix follows Debian's stable updates without every run
# asking the mirror.
stamp="$apt_dir/lists/.updated"
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440)" ]; then
  log "updating the source lists"
  if apt-get "${apt_opts[@]}" -q update >&2; then
    touch "$stamp"
  elif [ ! -e "$stamp" ]; then
    log "cannot fetch Debian's source lists"
    exit 1
  else
    log "source lists not refreshed; using the ones from $(date -r "$stamp")"
  fi
fi

declare -A version
for p in "${packages[@]}"; do
  v=$(apt-cache "${apt_opts[@]}" showsrc "$p" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  if [ -z "$v" ]; then
    log "no source package $p in bookworm main"
    exit 1
  fi
  version[$p]=$v
done

debianSourcesFetch() {
  sourcesDir=$1
  (
    cd "$sourcesDir"
    specs=()
    for p in "${packages[@]}"; do specs+=("$p=${version[$p]}"); done
    apt-get "${apt_opts[@]}" -q source --download-only "${specs[@]}" >&2
    for dsc in *.dsc; do
      dpkg-source --no-check -x "$dsc" >/dev/null
    done
  )
}
srcdir() { find "$sourcesDir" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1; }
