;; Support code shared by the device descriptions.

;; The names of the devices bound since start, newest first.
(define zel-bound-devices '())

(define (zel-note-bound name)
  (set! zel-bound-devices (cons name zel-bound-devices))
  name)

;; The buffer of a feature-report read: the report id, then zeros up to the
;; report's size (the id counted).
(define (zel-feature-read-buffer report-id size)
  (list->bytearray (cons report-id (make-list (- size 1) 0))))

;; A sensitivity stage: 0 (the stage is not used), or 100 to 18000 counts per
;; inch in steps of 100.
(define zel-cpi-min 100)
(define zel-cpi-max 18000)
(define zel-cpi-step 100)

(define (zel-cpi-valid? cpi)
  (or (== cpi 0)
      (and (>= cpi zel-cpi-min) (<= cpi zel-cpi-max) (== (% cpi zel-cpi-step) 0))))

;; Clears the macros and the command bindings the driver holds for the
;; device: the two clear chunks (11 and 17) of the driver protocol, no data.
(define (zel-clear-driver-records pid)
  (raw-write-to-device pid ZEL (list->bytearray '(11 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0))))
