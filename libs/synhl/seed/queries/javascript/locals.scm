; JavaScript locals.
; inherits: _javascript,ecma
