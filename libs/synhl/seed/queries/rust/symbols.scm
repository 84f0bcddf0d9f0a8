; Rust outline.
(function_item name: (identifier) @symbol.function.name) @symbol.function
(struct_item name: (type_identifier) @symbol.struct.name) @symbol.struct
(enum_item name: (type_identifier) @symbol.enum.name) @symbol.enum
(trait_item name: (type_identifier) @symbol.interface.name) @symbol.interface
(impl_item type: (_) @symbol.class.name) @symbol.class
(mod_item name: (identifier) @symbol.module.name) @symbol.module
(const_item name: (identifier) @symbol.constant.name) @symbol.constant
(type_item name: (type_identifier) @symbol.type.name) @symbol.type
