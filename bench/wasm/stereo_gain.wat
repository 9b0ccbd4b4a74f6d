;; The smallest useful effect: two channels in, each times a gain, two out.
(module
  (global $gain (mut f32) (f32.const 0.5))
  (func (export "audiofx_process") (param f32 f32) (result f32 f32)
    (f32.mul (local.get 0) (global.get $gain))
    (f32.mul (local.get 1) (global.get $gain))))
