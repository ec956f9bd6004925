/* The start-up and exit stubs (.init, .plt, .fini) go before .text; lld
   puts them after it, at the far end of the code from the ordered
   functions, where the call of _init at start-up made the kernel map the
   up to 64 KB of cold code before them. The rest of lld's layout is kept
   (INSERT). */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : { *(.plt) *(.iplt) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
} INSERT BEFORE .text;
