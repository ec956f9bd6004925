# The guest's job of examples/real-vm-job: a short real computation (the
# primes below a bound, counted in steps by awk) run by the guest kit. The
# share is mounted only for each write (--transient), so QEMU can take the
# periodic snapshot between writes. scripts/run-job builds the image with
# this script (scripts/guest-image).
set -e
kit="guestkeeper-guest --transient"

# The slot's init data, handed over by the floppy channel.
$kit init-data -o /tmp/init_data.xml
echo "init data: $(wc -c </tmp/init_data.xml) bytes"

steps=8
found=0
step=1
while [ "$step" -le "$steps" ]; do
  # One step: the primes in a block of 4000 numbers (a few seconds of TCG).
  n=$(awk -v lo=$(((step - 1) * 4000 + 2)) -v hi=$((step * 4000)) 'BEGIN {
    c = 0
    for (i = lo; i <= hi; i++) {
      p = 1
      for (d = 2; d * d <= i; d++) if (i % d == 0) { p = 0; break }
      c += p
    }
    print c
  }')
  found=$((found + n))
  echo "step $step: $n primes"
  $kit progress "$(awk "BEGIN { print $step / $steps }")"
  if [ "$step" = 4 ]; then
    echo "<halfway><primes>$found</primes></halfway>" | $kit trickle halfway.xml -
    echo "$found primes below $((step * 4000))" >/tmp/partial
    $kit upload partial_result.dat /tmp/partial
  fi
  step=$((step + 1))
done

$kit finish 0 "Found $found primes below $((steps * 4000))." --notice
