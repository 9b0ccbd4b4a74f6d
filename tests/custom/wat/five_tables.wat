;; Five tables, one over the store's limit of four.
(module
  (table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref) (table 1 funcref)
  (func (export "audiofx_prepare") (param f32 i32 i32) (result i32) (i32.const 0))
  (func (export "audiofx_reset"))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32) (local.get 0) (local.get 1)))
