#!/bin/bash
# Headless Chromium renders httplib-site's folder pages: the served folder holds the
# path "a</script>b" (a directory "a<" with "script>b" inside), a name full of HTML
# specials and a dotfile; the folder-browser component must show one entry per file.
set -euo pipefail
site=$1
command -v chromium >/dev/null || { echo "chromium is not installed"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/a</script>b"
touch "$root/a</script>b/one.txt" "$root/a</script>b/two.txt" "$root/x.txt" "$root/q<\"&'>.txt" "$root/.hidden"

"$site" "$root" 0 >"$work/site.out" 2>"$work/site.err" &
pid=$!
addr=
for _ in $(seq 200); do
  addr=$(sed -n 's|^listening on http://\([0-9.:]*\)/$|\1|p' "$work/site.out")
  [[ -n $addr ]] && break
  sleep 0.05
done
[[ -n $addr ]] || { echo "FAIL: httplib-site did not start"; cat "$work/site.err"; exit 1; }

dump() {
  timeout 90 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$work/profile" \
    --dump-dom "http://$addr$1" 2>/dev/null
}
fail() { echo "FAIL: $*"; exit 1; }

# The rendered component only: entries are <li> items inside <folder-browser>.
component() { grep -o '<folder-browser.*</folder-browser>' <<<"$1" || true; }
count_items() { grep -o '<li ' <<<"$1" | wc -l; }

page=$(dump /files/)
fb=$(component "$page")
[[ -n $fb ]] || fail "no folder-browser element in /files/: $page"
[[ $(count_items "$fb") -eq 3 ]] || fail "/files/ should show 3 entries: $fb"
for name in 'x.txt' 'q&lt;"&amp;'"'"'&gt;.txt' 'a&lt;'; do
  grep -qF ">$name</a>" <<<"$fb" || fail "/files/ lacks $name: $fb"
done
grep -qF '.hidden' <<<"$fb" && fail "/files/ lists the dotfile: $fb"

page=$(dump '/files/a%3C/script%3Eb/')
fb=$(component "$page")
[[ $(count_items "$fb") -eq 2 ]] || fail "/files/a</script>b/ should show 2 entries: $page"
grep -qF '<h1>/a&lt;/script&gt;b/</h1>' <<<"$fb" || fail "heading of a</script>b: $fb"
grep -qF '>one.txt</a>' <<<"$fb" && grep -qF '>two.txt</a>' <<<"$fb" || fail "entries of a</script>b: $fb"
# The page's own data element survived the closing tag in the path.
[[ $(grep -c 'id="folder-browser-data"' <<<"$page") -eq 1 ]] || fail "data element: $page"

echo "ok: folder pages render one entry per file"
