;; Support code shared by the device descriptions.

;; The names of the devices bound since start, newest first.
(define zel-bound-devices '())

(define (zel-note-bound name)
  (set! zel-bound-devices (cons name zel-bound-devices))
  name)
