/* Two moves in lld's default layout (INSERT keeps the rest of it), both
   for the 64 KB the kernel maps around each page a process touches:
   - The start-up and exit stubs (.init, .plt, .fini) go before .text.
     lld puts them after it, at the far end of the code from the ordered
     functions, where the call of _init at start-up mapped the cold code
     before them.
   - The exception tables (.gcc_except_table) go after .text, in a segment
     of their own. Between the constant data and the unwinder's index, both
     read at start-up, they were mapped whole though no exception is thrown.
*/
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : { *(.plt) *(.iplt) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
} INSERT BEFORE .text;
SECTIONS {
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }
} INSERT AFTER .text;
