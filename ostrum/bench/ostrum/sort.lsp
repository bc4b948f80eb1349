(define (random-list n)
  (do ((i 0 (+ i 1)) (x 12345 (modulo (+ (* x 1103515245) 12345) 2147483648)) (acc '() (cons x acc)))
      ((>= i n) acc)))
(length (sort (random-list 200000) <))
