# The guest of scripts/chaos --qemu: the init data over the floppy channel,
# then some forty seconds of busy computing with progress each second, and
# the end of the job. The share is mounted only for each write (--transient),
# so a snapshot can be taken between them.
kit="guestkeeper-guest --transient"
$kit init-data -o /tmp/init_data.xml --timeout 300 || exit 1
echo "chaos: init data received"
steps=40
i=0
while [ "$i" -lt "$steps" ]; do
  end=$(($(date +%s) + 1))
  while [ "$(date +%s)" -lt "$end" ]; do :; done
  i=$((i + 1))
  $kit progress "$(awk "BEGIN { print $i / $steps }")"
done
echo "chaos result" >/tmp/result
$kit finish 0 "chaos job done" --notice
