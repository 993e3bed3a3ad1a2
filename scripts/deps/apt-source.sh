# Helpers for fetching Debian source packages, sourced by the scripts in this
# folder. A temporary deb-src list mirroring the configured bookworm archives
# is added for the fetch and removed afterwards (also when the script fails).
#
# The caller sets: src_list (the list file to create), log (a function), and
# as_root (an array: empty, or sudo).

remove_src_list() {
  if [ -f "$src_list" ]; then
    "${as_root[@]}" rm -f "$src_list"
    "${as_root[@]}" apt-get update -q >/dev/null || true
  fi
}

# Adds deb-src entries mirroring the configured binary archives of bookworm.
add_src_list() {
  local tmp
  tmp="$(mktemp)"
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      sed -n 's/^deb \(.*bookworm.*\)$/deb-src \1/p' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # deb822 stanzas: one deb-src line per URI and suite of "Types: deb" stanzas.
      awk '
        function flush() {
          if (isdeb && uris != "" && suites != "") {
            n = split(uris, u, " "); m = split(suites, s, " ")
            for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
              if (s[j] ~ /bookworm/) print "deb-src " signed u[i] " " s[j] " " comps
          }
          isdeb = 0; uris = ""; suites = ""; comps = "main"; signed = ""
        }
        BEGIN { flush() }
        /^[ \t]*$/ { flush(); next }
        /^Types:/ { isdeb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
        /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
        /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
        /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
        /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = "[signed-by=" $0 "] " }
        END { flush() }
      ' "$f"
    done
  } | sort -u >"$tmp"
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    log "no bookworm archive is configured in apt"
    exit 1
  fi
  "${as_root[@]}" install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  trap remove_src_list EXIT
  "${as_root[@]}" apt-get update -q >/dev/null
}

# Unpacks the source package $1 into the current folder: the newest version
# first, then older ones (the archive may lack the newest source). Appends
# "package version" to versions.txt.
fetch_source() {
  local pkg="$1" v
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u -r -V); do
    if apt-get source -q "$pkg=$v" >"fetch-$pkg.log" 2>&1; then
      echo "$pkg $v" >>versions.txt
      return 0
    fi
    log "source $pkg $v is not available, trying an older one"
  done
  log "no source of $pkg could be fetched"
  cat "fetch-$pkg.log" >&2
  return 1
}
