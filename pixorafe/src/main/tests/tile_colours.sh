# Sourced by the console end-to-end scripts. Prints the first of the four test pictures' colours
# (red, lime, blue, yellow) that no 24-bit cell background of the given list shows, within 12 of
# the pure colour, and fails; prints nothing and succeeds when all four are there.
missing_tile_colour() {
  local seen=$1 want re
  for want in red lime blue yellow; do
    case $want in
      red) re='48;2;2(4[3-9]|5[0-5]);([0-9]|1[0-2]);([0-9]|1[0-2])' ;;
      lime) re='48;2;([0-9]|1[0-2]);2(4[3-9]|5[0-5]);([0-9]|1[0-2])' ;;
      blue) re='48;2;([0-9]|1[0-2]);([0-9]|1[0-2]);2(4[3-9]|5[0-5])' ;;
      yellow) re='48;2;2(4[3-9]|5[0-5]);2(4[3-9]|5[0-5]);([0-9]|1[0-2])' ;;
    esac
    echo "$seen" | grep -Eq "$re" || { echo "$want"; return 1; }
  done
}
